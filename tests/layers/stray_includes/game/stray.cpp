// stray.cpp - a module file with the includes the module's folders may not
// have, for the test that scripts/check-module-includes finds them.
#include <sqlite3.h>
#include "../server/serve.h"
#include "host/runtime.h"

#include <cstdio>
