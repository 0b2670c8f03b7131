#pragma once

#include <cstddef>
#include <cstdint>

#include "fetch/fetch_progress.h"

struct Ui;

// Writes the progress bar's overlay text into `text` (cut to `size`) and returns its fraction.
float progress_bar_text(FetchPhase phase, uint64_t downloaded, uint64_t total, char* text,
                        size_t size);

// The bar shown in the status cell of the row being downloaded.
void draw_progress_bar(Ui& ui);
