// SPDX-License-Identifier: MIT
// The help filled to a width: where lines break and where the next ones start.
#include "tool/text/help_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace imagegate::testing {
namespace {

TEST(HelpLines, LongLinesBreakAtSpacesAndHangUnderTheirColumn) {
  struct Case {
    const char* what;
    std::string help;
    std::string wrapped;
  };
  // Width 40 and the description column at 10, so that the cases stay short.
  const Case cases[] = {
      {"a line that fits is kept, its spaces too", "  --a     fits   \nnext\n", "  --a     fits   \nnext\n"},
      {"an option's description hangs under the column",
       "  --db    one two three four five six seven eight nine\n",
       "  --db    one two three four five six\n          seven eight nine\n"},
      {"a description already on its own line hangs there too",
       "  --setup-control INT\n          one two three four five six seven eight nine\n",
       "  --setup-control INT\n          one two three four five six\n          seven eight nine\n"},
      {"a paragraph hangs under its own indent",
       "Tell whether firmware would let each image run, and why\n",
       "Tell whether firmware would let each\nimage run, and why\n"},
      {"a break at the width exactly",
       "123456789 123456789 123456789 123456789 x",
       "123456789 123456789 123456789 123456789\nx"},
      {"the break is never inside an option's name",
       "  --a b c 0123456789012345678901234567890123 d\n",
       "  --a b c 0123456789012345678901234567890123\n          d\n"},
      {"a word wider than the room stands alone",
       "  --p     option-rom=N,removable=N,fixed=N,option-rom=N tail\n",
       "  --p     option-rom=N,removable=N,fixed=N,option-rom=N\n          tail\n"},
      {"the usage line is kept whole",
       "Usage: /a/long/build/directory/imagegate verify [OPTIONS] PATH...\n",
       "Usage: /a/long/build/directory/imagegate verify [OPTIONS] PATH...\n"},
      {"characters are counted, not bytes",
       "caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9\n",
       "caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9\n"},
      {"spaces at a break are dropped", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa     bbb\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nbbb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WrappedHelp(c.help, 40, 10), c.wrapped) << c.what;
}

}  // namespace
}  // namespace imagegate::testing
