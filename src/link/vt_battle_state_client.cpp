#include "link/vt_battle_state_client.h"

int vt_battle_state_client::Status(uint64_t) { return 0; }

void vt_battle_state_client::Stop() {}
