#include "tools/own_git_containment.h"

#include "sandbox/sandbox.h"
#include "store/own_git.h"

namespace kiv {

void contain_own_git_children() {
  set_own_git_containment(
      [](const std::filesystem::path& work_tree, const std::vector<std::filesystem::path>& write) -> OwnGitConfinement {
        // A git the containment cannot start is run as it is: the checkpoint
        // then treats the repository as it does where nothing can be
        // contained.
        std::optional<std::string> git = find_program("git");
        if (!git || !sandbox::can_start(*git, work_tree)) return nullptr;
        sandbox::Grants grants;
        grants.write = write;
        sandbox::Confinement confinement =
            sandbox::prepare_confinement(work_tree, sandbox::Reach::work_tree, grants);
        if (!confinement) return nullptr;
        return [confinement](SpawnOptions& options) { return confinement.apply(options); };
      });
}

}  // namespace kiv
