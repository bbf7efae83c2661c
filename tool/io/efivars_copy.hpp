// SPDX-License-Identifier: MIT
// Writes a machine's efivarfs folder with one variable changed: every file of the input folder,
// and the variable's file as efivarfs holds it (4 attribute bytes, then the value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagegate {

// Why out cannot take the copy ("" when it can): it must not exist, or be an empty folder, so
// nothing is ever overwritten.
std::string EfivarsCopyTargetProblem(const std::string& out);

// Copies the files of in to out (made here), then writes fileName there with the attributes and
// data. False with a message when a file cannot be read or written.
bool WriteEfivarsCopy(const std::string& in, const std::string& out, const std::string& fileName, uint32_t attributes,
                      const std::vector<uint8_t>& data, std::string* error);

}  // namespace imagegate
