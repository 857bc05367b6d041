#include "channel/channel.h"

int main() {
  InitTetherService();
  return 0;
}
