// store/file_util
