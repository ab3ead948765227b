// Containment for the git children kiv starts on its own.
#pragma once

namespace kiv {

// Installs the containment of kiv's own git children: a child reads what a
// contained git line of the work tree reads and writes only the folders it
// is given.
void contain_own_git_children();

}  // namespace kiv
