// Window mode: the local service plus its page in a native window (or the browser).
#pragma once

namespace kelvarn {

int run_gui();

}  // namespace kelvarn
