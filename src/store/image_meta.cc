// store/image_meta
