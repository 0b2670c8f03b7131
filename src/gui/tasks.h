#pragma once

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

// The status line: while a download waits to try again, why and when; else `status_message`.
std::string status_line_text(const Ui& ui);
