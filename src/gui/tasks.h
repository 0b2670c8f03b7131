#pragma once

#include <cstdint>
#include <string>

#include "catalog/catalog.h"

struct Ui;

// Starts the index refresh on the background thread. Only while no task runs.
void start_refresh(Ui& ui);

// Starts the download of `row` on the background thread, then boots it when
// `boot_after_download`; does nothing while a task runs.
void start_fetch(Ui& ui, const CatalogRow& row, bool boot_after_download);

// Runs the window's part once a background task has set `task_done`: joins the thread, applies
// its outcome to the rows and the status line, and boots a downloaded image that was asked for.
void finish_task(Ui& ui);

// Ends the window with image `id`, or downloads it first when it is not downloaded. Nothing
// happens for an id without a row or while the SSH port field holds no port.
void boot(Ui& ui, const std::string& id);

// The status line. During a download, what it does for which image: waits for another launcher
// or to try again, falls back from a delta update, updates by delta, downloads, verifies.
// Otherwise `status_message`.
std::string status_line_text(const Ui& ui);

// "Updating <label> by delta: 95% reused, fetching 768 KB".
std::string delta_plan_text(const std::string& label, uint64_t reused, uint64_t fetching,
                            uint64_t size);
