#pragma once

// Helpers for tests that run the real server and talk to it over the network.
#include "tests/support/http_client.h"
#include "tests/support/mysql.h"
#include "tests/support/net.h"
#include "tests/support/server_config.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
