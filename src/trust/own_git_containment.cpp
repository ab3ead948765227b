#include "trust/own_git_containment.h"

#include "sandbox/sandbox.h"
#include "store/own_git.h"
#include "trust/git_config.h"
#include "trust/git_grants.h"

namespace kiv {

void contain_own_git_children() {
  set_own_git_containment(
      [](const std::filesystem::path& work_tree, const std::vector<std::filesystem::path>& write) -> OwnGitConfinement {
        // A git the containment cannot start is run as it is: the checkpoint
        // then treats the repository as it does where nothing can be
        // contained.
        std::optional<std::string> git = find_program("git");
        if (!git || !sandbox::can_start(*git, work_tree)) return nullptr;
        // What the user's own configuration makes git read (a file it
        // includes, say) is read as by a contained git line; without it git
        // stops at the first include it may not read.
        GitConfigCache cache;
        sandbox::Grants grants = user_git_grants(work_tree, user_git_config_facts(cache));
        for (const auto& w : write) add_grant(grants.write, w);
        sandbox::Confinement confinement =
            sandbox::prepare_confinement(work_tree, sandbox::Reach::work_tree, grants);
        if (!confinement) return nullptr;
        return [confinement](SpawnOptions& options) { return confinement.apply(options); };
      });
}

}  // namespace kiv
