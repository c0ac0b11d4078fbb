// The loadable service library's entry: its module initializer runs when
// the host loads the library, before the host creates its application.
#include "host/startup.h"

__attribute__((constructor)) static void VxLibraryLoaded() { VxModuleInitializer(); }
