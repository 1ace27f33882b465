# A BitTorrent peer of python3-libtorrent in plain TCP mode on 127.0.0.1, for the peer wire's
# interoperation tests. Usage: libtorrent_peer.py PORT seed TORRENT DIR | PORT fetch INFOHASH DIR
# It prints every alert it sees and ends when it is stopped, or after 90 seconds.
import sys
import time

import libtorrent as lt


def main():
    port, mode, what, path = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:" + port,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.peer_notification | lt.alert.category_t.status_notification
        | lt.alert.category_t.connect_notification
        | lt.alert.category_t.error_notification,
    })
    if mode == "seed":
        atp = lt.add_torrent_params()
        atp.ti = lt.torrent_info(what)
        atp.save_path = path
        atp.flags |= lt.torrent_flags.seed_mode
    else:
        atp = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + what)
        atp.save_path = path
    ses.add_torrent(atp)
    print("listening", ses.listen_port(), flush=True)
    end = time.time() + 90
    while time.time() < end:
        for a in ses.pop_alerts():
            print(type(a).__name__, a.message(), flush=True)
        time.sleep(0.05)


main()
