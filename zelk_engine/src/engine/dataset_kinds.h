// Every dataset kind of the engine, for the code that dispatches on them
// (open, tile, load and sort dispatch, and the tests that build datasets).
#pragma once

#include "csv/reader.h"
#include "dta/reader.h"
#include "duckdb/dataset.h"
#include "ipc/reader.h"
#include "ndjson/reader.h"
#include "parquet/reader.h"
#include "sqlite/reader.h"
#include "zelk/engine.h"
