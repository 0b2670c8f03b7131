// net/http
