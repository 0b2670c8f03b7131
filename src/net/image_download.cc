// net/image_download
