// `imagegate demo`: starts the driver in a simulated platform and shows what it installed.
#pragma once

#include <ostream>

namespace imagegate {

int RunDemo(std::ostream& out);

}  // namespace imagegate
