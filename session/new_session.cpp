#include "base/settings.h"
#include "session/sharing_session.h"
#include "session/signaling_client.h"

namespace oxae {

sessionPtr newSharingSession(peerFactoryFn peerFactory) {
  sessionSeams seams;
  seams.peerFactory = peerFactory ? std::move(peerFactory) : peerFactoryFn(newPeerConnection);
  seams.dialer = webSocketDialer(std::chrono::duration_cast<std::chrono::milliseconds>(seams.timers.handshake),
                                 currentSettings().caFile);
  return std::make_shared<sharingSession>(std::move(seams));
}

}  // namespace oxae
