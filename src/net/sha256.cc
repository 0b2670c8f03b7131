// net/sha256
