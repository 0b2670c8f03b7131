// store/local_images
