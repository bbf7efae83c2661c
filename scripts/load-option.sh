# SPDX-License-Identifier: MIT
# Sourced by the fixture scripts that write boot entries: load_option DESCRIPTION PATH prints an
# EFI_LOAD_OPTION (UEFI Specification 3.1.3) to standard output: Attributes (LOAD_OPTION_ACTIVE),
# FilePathListLength, Description (UTF-16, NUL-terminated), then the device path
# HD(1,GPT,<partition GUID>,0x800,0x100000), a file path node holding PATH and the end node.

utf16() { printf '%s\000' "$1" | iconv -f ASCII -t UTF-16LE; }

load_option() {  # description path
  node=$(( 4 + $(utf16 "$2" | wc -c) ))
  list=$(( 42 + node + 4 ))
  printf '\001\000\000\000'
  printf "\\$(printf %03o $((list % 256)))\\$(printf %03o $((list / 256)))"
  utf16 "$1"
  printf '\004\001\052\000\001\000\000\000\000\010\000\000\000\000\000\000\000\000\020\000\000\000\000\000'
  printf '\041\103\145\207\251\313\355\017\001\043\105\147\211\253\315\357\002\002'
  printf "\\004\\004\\$(printf %03o $node)\\000"
  utf16 "$2"
  printf '\177\377\004\000'
}
