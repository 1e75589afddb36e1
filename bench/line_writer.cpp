// The floor of the per-event figure: reads a file of event lines and writes
// each line to standard output with one write, as the bridge writes each
// event, and nothing else. Usage: line_writer FILE
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  std::string text;
  char chunk[1 << 16];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  close(fd);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    for (size_t at = start; at < end;) {
      const ssize_t put = write(1, text.data() + at, end - at);
      if (put <= 0) return 1;
      at += static_cast<size_t>(put);
    }
    start = end;
  }
  return 0;
}
