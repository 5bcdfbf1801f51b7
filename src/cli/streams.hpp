#pragma once
// The standard streams without their set-up before main. Every file that includes <iostream>
// holds a static object that builds std::cout and its siblings, and with them the C++ locale,
// before main runs: a third of a millisecond at each start here, which --version and the
// hooks (run before every prompt) never use. Include this header first, in place of
// <iostream>, in every file of the command line (CLI11 includes <iostream> too); main calls
// set_up_streams() once it leaves those fast paths, before anything can print through them.
// (Whatever builds a CLI11 parser sets up the C++ locale anyway, so only they gain.)

#include <version>  // names the standard library

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
// libstdc++'s own guard: its <iostream> adds the static object to these declarations alone.
#define _GLIBCXX_IOSTREAM 1
#include <istream>
#include <ostream>

namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std
#else
#include <iostream>
#endif

namespace cli {

// Sets up the standard streams, once; they stay usable until the program ends.
void set_up_streams();

}  // namespace cli
