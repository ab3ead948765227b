// Containment for the git children kiv starts on its own.
#pragma once

namespace kiv {

// Installs the containment of kiv's own git children: a child reads what a
// contained git line of the work tree reads (the files the user's own git
// configuration includes among them) and writes only the folders it is
// given, and git-lfs's folder where the user's configuration makes git-lfs
// a filter, as a contained git line may.
void contain_own_git_children();

}  // namespace kiv
