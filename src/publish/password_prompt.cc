/*
 * Finds the password that unlocks an encrypted signing key. A file named by the environment is
 * tried first, and with none named the prompt talks to the controlling terminal, not to standard
 * input. Both ways end in first_line, and both overwrite the text they read once the password is
 * copied out of it.
 */
#include "publish/password_prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace {

std::string first_line(const std::string& text) {
  // Without a newline find gives npos and the whole text is taken; "abc\r\n" gives "abc".
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool prompt_on_terminal(std::string& password, std::string& error) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    error =
        "the secret key is encrypted: set WRENHOLLOW_PUBLISH_PASSWORD_FILE or run on a terminal";
    return false;
  }
  struct termios saved {};
  const bool is_terminal = tcgetattr(tty, &saved) == 0;
  if (is_terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSAFLUSH also discards input typed before echo went off, so it cannot become part of the
    // password.
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  static const char kPrompt[] = "Password for the secret key: ";
  (void)!::write(tty, kPrompt, sizeof kPrompt - 1);
  std::string typed;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error end the password just as Enter does, leaving what was typed so
    // far, perhaps nothing.
    if (n <= 0 || c == '\n') break;
    typed += c;
  }
  if (is_terminal) tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  password = first_line(typed);
  std::memset(&typed[0], 0, typed.size());
  return true;
}

}  // namespace

bool read_key_password(std::string& password, std::string& error) {
  const char* file = std::getenv("WRENHOLLOW_PUBLISH_PASSWORD_FILE");
  // A variable set to nothing counts as unset.
  if (file == nullptr || *file == '\0') return prompt_on_terminal(password, error);
  std::string text;
  if (!read_file(file, text, 4096)) {
    error = std::string("cannot read the password file ") + file +
            " (WRENHOLLOW_PUBLISH_PASSWORD_FILE)";
    return false;
  }
  password = first_line(text);
  std::memset(&text[0], 0, text.size());
  return true;
}
