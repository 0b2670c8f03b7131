#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fetch/fetch_progress.h"

struct Ui;

// Writes the progress bar's overlay text into `text` (cut to `size`) and returns its fraction.
float progress_bar_text(FetchPhase phase, uint64_t downloaded, uint64_t total, char* text,
                        size_t size);

// The texts the bar may show, longest first: `base` with the rate and the time left, with the
// rate alone, then `base` alone; the rate only while downloading at a measured `rate`.
std::vector<std::string> progress_text_choices(const char* base, FetchPhase phase,
                                               uint64_t downloaded, uint64_t total, double rate);

// The bar shown in the status cell of the row being downloaded.
void draw_progress_bar(Ui& ui);
