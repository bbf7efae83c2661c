// SPDX-License-Identifier: MIT
// Reads what an authenticated write needs from files: a machine's Secure Boot variables from its
// efivarfs directory, and an update file.
#pragma once

#include <string>

#include "authenticated_write.hpp"

namespace imagegate {

// PK, KEK, db, dbx, dbt and SetupMode, from a directory EfivarsDirectoryProblem accepts. False
// with a message naming the directory or the file when one cannot be read, or a key database is
// not well formed signature lists.
bool ReadSecureBootState(const std::string& directory, SecureBootState* state, std::string* error);

// An EFI_VARIABLE_AUTHENTICATION_2 update, or bare signature lists (an unsigned write). False
// with a message naming the file for anything else.
bool ReadAuthenticatedUpdate(const std::string& path, AuthenticatedUpdate* update, std::string* error);

}  // namespace imagegate
