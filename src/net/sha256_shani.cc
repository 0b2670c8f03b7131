// net/sha256_shani
