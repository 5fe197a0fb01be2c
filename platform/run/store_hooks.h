// The storage library's rules for a run: the hooks by which a stop request,
// what-if mode and a privileged run's policy hold for the storage files it
// creates, and by which the change listener hears of them. Internal to the
// runtime library.
#ifndef TAM_PLATFORM_RUN_STORE_HOOKS_H
#define TAM_PLATFORM_RUN_STORE_HOOKS_H

namespace tam_platform {

// Connects the hook that tells the listener of each storage file created
// (bOn), or takes it away: it is needed only while a listener listens.
void ConnectCreatedHook(bool bOn);

}  // namespace tam_platform

#endif
