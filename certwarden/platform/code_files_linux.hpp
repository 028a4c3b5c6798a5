// The ownership rule under which a file counts as code that an unprivileged user cannot have
// made or changed (see code_identity.hpp). Shared by the Linux code-identity sources.
#pragma once

#include <sys/stat.h>

namespace certwarden::platform::code_identity {

// isTrustedCodeFile: a regular file owned by root or by `codeOwner`, writable by neither group
// nor others.
inline bool isTrustedCodeFile(const struct stat& info, uid_t codeOwner) {
  return S_ISREG(info.st_mode) && (info.st_uid == 0 || info.st_uid == codeOwner) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace certwarden::platform::code_identity
