#pragma once

// The web-view application shell in one include: Builder, App, Window, the handler and responder types.
// Generic: it knows nothing of the application built on it.

#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/responders.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"
