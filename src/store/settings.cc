// store/settings
