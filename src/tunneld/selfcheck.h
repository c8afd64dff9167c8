#pragma once
// A root service must never run from a file that someone else can replace. Why `path` (a program file,
// absolute, links resolved) is unsafe, or "" when it is not: the file or a folder above it is owned by
// anyone but root, or writable by a group other than root's or by everyone. A world-writable folder with
// the sticky bit (such as /tmp) is safe for an entry in it that root owns, since only that entry's owner
// can remove or rename it.
#include <string>

namespace tessel::tunneld {

std::string unsafeProgramPath(const std::string &path);
// The running program's own file (/proc/self/exe).
std::string ownProgramPath();

} // namespace tessel::tunneld
