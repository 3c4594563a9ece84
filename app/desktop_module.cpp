// The desktop program, built as a module the executable loads only in desktop mode: GTK's windows,
// the web engine and everything they pull in (media, speech voices, the script engine) are then
// mapped by the desktop program alone, never by the daemon or the clipboard helper.
#include "app/desktop_module.hpp"

#include <cstdio>

#include <unistd.h>

#include "desktop/context_chain/context_chain.hpp"
#include "desktop/shell/shell.hpp"

extern "C" int vandrelle_run_desktop(int argc, char** argv) {
  const int status = vandrelle::desktop::run_desktop_main(
      argc, argv, vandrelle::desktop::context_chain::install_context_chain);
  // Detached workers (a screen capture, its text recognition, a hot-key retry) may still run when
  // the event loop has ended; the static destructors of GTK, WebKit and the recognition library
  // must not run under them, or the exit can hang or crash. Everything the program keeps is
  // written by now.
  std::fflush(nullptr);
  ::_exit(status);
}
