// messages.h - the module's message numbers and the arguments each takes.
#pragma once

#include "host/host.h"

// Which arguments each message of quarnell.mcv takes (see MessageArguments).
extern const MessageArguments MESSAGE_ARGUMENTS[];
