#pragma once

#include <string>

// The password of an encrypted key: the first line of the file $WRENHOLLOW_PUBLISH_PASSWORD_FILE
// names, else typed on the terminal without echo. False with `error` when neither is there.
bool read_key_password(std::string& password, std::string& error);
