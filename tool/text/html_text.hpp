// SPDX-License-Identifier: MIT
// Text from outside (machine names, paths, certificate names) put into an HTML page: it shows as
// the text it is, never as markup, and the page stays valid UTF-8 whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace imagegate {

// Controls and bytes that are not UTF-8 escaped as the terminal shows them, then & < > " and '
// written as character references, so the result is safe in element text and in a quoted attribute.
std::string HtmlText(std::string_view text);

}  // namespace imagegate
