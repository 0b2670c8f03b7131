// net/fetch_progress
