// A callers/ file reaching past its include path with a relative include.
#include "../server/serve.h"
#include "callers/screen.h"
