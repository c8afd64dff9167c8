/*
 * Climbs from a program file to the root folder with lstat, so links are refused rather than
 * followed, and gives the first reason found against the path or an empty string. ownProgramPath()
 * supplies the path to judge, and gives an empty one on failure, which unsafeProgramPath() refuses
 * as not absolute.
 */
#include "tunneld/selfcheck.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::tunneld {

std::string unsafeProgramPath(const std::string &path) {
  if (path.empty() || path.front() != '/') return "the program's path is not absolute";
  std::string current = path;
  bool isProgram = true;
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return "cannot look at " + current + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return current + " is a link";
    if (st.st_uid != 0) return current + " is owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return current + " is writable by group " + std::to_string(st.st_gid);
    // A sticky folder lets only an entry's owner (root, checked one step below) rename or remove it.
    if ((st.st_mode & S_IWOTH) && (isProgram || !(st.st_mode & S_ISVTX))) return current + " is writable by everyone";
    isProgram = false;
    if (current == "/") break;
    const auto slash = current.rfind('/');
    // "/usr/bin" becomes "/usr", then "/": cutting at slash 0 would give an empty path instead of
    // the root.
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return {};
}

std::string ownProgramPath() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buffer, std::size_t(n));
}

} // namespace tessel::tunneld
