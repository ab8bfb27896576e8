// A callers/ file reaching past its include path with a relative include.
#include "callers/screen.h"
#include "../server/serve.h"
