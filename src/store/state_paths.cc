// store/state_paths
