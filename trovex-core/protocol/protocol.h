// The extraction worker protocol as one include: records, limits, JSON,
// validators and frames.
#pragma once

#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/json_codec.h"
#include "trovex-core/protocol/limits.h"
#include "trovex-core/protocol/records.h"
#include "trovex-core/protocol/validate.h"
