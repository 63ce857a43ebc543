#pragma once

// The editor component's commands as the application's dispatcher calls them: "component_status",
// "component_install", "component_remove" and "orx_open". Each runs on a worker.

#include "apps/desktop/components/editor_launcher.hpp"
#include "apps/desktop/components/install.hpp"
#include "apps/desktop/components/site_query.hpp"
