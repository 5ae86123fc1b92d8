#pragma once
// Everything of sorbix::json: values, parsing, writing and record decoding.

#include "sorbix/json/decode.h"    // IWYU pragma: export
#include "sorbix/json/document.h"  // IWYU pragma: export
#include "sorbix/json/error.h"     // IWYU pragma: export
#include "sorbix/json/value.h"     // IWYU pragma: export
#include "sorbix/json/writer.h"    // IWYU pragma: export
