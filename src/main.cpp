#include <cstdlib>

#include "logger/logger.h"

int main() {
  quarrow::logger::InitLogger(false);
  quarrow::logger::App().Info().Msg("quarrow");
  return 0;
}
