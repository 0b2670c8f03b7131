// store/image_removal
