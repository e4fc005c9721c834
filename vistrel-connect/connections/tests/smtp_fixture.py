#!/usr/bin/python3
"""SMTP servers on 127.0.0.1 for the e-mail connection suite (aiosmtpd).

  smtp_fixture.py start DIR TEST_CERTS   certificates from the test CA, then the servers in the
                                         background; DIR/ports.json once they listen
  smtp_fixture.py stop DIR               stops the servers started for DIR
  smtp_fixture.py serve DIR              (the background part)

Three servers, each with user "tester" / password "secret":
  implicit  TLS from the first byte (what port 465 means), AUTH only over TLS
  starttls  plain, STARTTLS offered and required before AUTH or mail
  plain     plain, no STARTTLS, AUTH offered in the clear (a client must refuse it)
Every AUTH attempt is appended to DIR/auth-<server>.log ("<mechanism> <login>"), every accepted message written to
DIR/mail-<server>-<n>.eml.
"""
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

USER = b"tester"
PASSWORD = b"secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(folder):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    lock = threading.Lock()
    counts = {}

    class Handler:
        def __init__(self, name):
            self.name = name

        async def handle_DATA(self, server, session, envelope):
            with lock:
                n = counts.get(self.name, 0) + 1
                counts[self.name] = n
            path = os.path.join(folder, f"mail-{self.name}-{n}.eml")
            with open(path + ".tmp", "wb") as out:
                out.write(f"X-Envelope-From: {envelope.mail_from}\r\n".encode())
                out.write(f"X-Envelope-To: {','.join(envelope.rcpt_tos)}\r\n".encode())
                out.write(envelope.original_content or envelope.content)
            os.rename(path + ".tmp", path)
            return "250 OK queued as vistrel-test"

    def authenticator_for(name):
        def authenticate(server, session, envelope, mechanism, auth_data):
            login = getattr(auth_data, "login", None)
            with open(os.path.join(folder, f"auth-{name}.log"), "a") as log:
                log.write(f"{mechanism} {(login or b'').decode(errors='replace')}\n")
            ok = login == USER and getattr(auth_data, "password", None) == PASSWORD
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        return authenticate

    class ImplicitTls(Controller):
        def _trigger_server(self):
            # The readiness probe of the base class speaks plain SMTP; wrap it.
            with socket.create_connection((self.hostname, self.port), timeout=5) as raw:
                client = ssl.create_default_context()
                client.check_hostname = False
                client.verify_mode = ssl.CERT_NONE
                with client.wrap_socket(raw) as s:
                    s.recv(1024)

    ports = {"implicit": free_port(), "starttls": free_port(), "plain": free_port()}
    controllers = [
        ImplicitTls(Handler("implicit"), hostname="127.0.0.1", port=ports["implicit"], ssl_context=context,
                    authenticator=authenticator_for("implicit"), auth_required=True, auth_require_tls=False),
        Controller(Handler("starttls"), hostname="127.0.0.1", port=ports["starttls"], tls_context=context,
                   require_starttls=True, authenticator=authenticator_for("starttls"), auth_required=True,
                   auth_require_tls=True),
        Controller(Handler("plain"), hostname="127.0.0.1", port=ports["plain"],
                   authenticator=authenticator_for("plain"), auth_required=True, auth_require_tls=False),
    ]
    for c in controllers:
        c.start()
    with open(os.path.join(folder, "ports.json.tmp"), "w") as out:
        json.dump(ports, out)
    os.rename(os.path.join(folder, "ports.json.tmp"), os.path.join(folder, "ports.json"))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    for c in controllers:
        c.stop()


def start(folder, test_certs):
    os.makedirs(folder, exist_ok=True)
    stop(folder)
    for name in os.listdir(folder):
        if name.startswith(("mail-", "auth-", "ports.json")):
            os.unlink(os.path.join(folder, name))
    subprocess.run([test_certs, "--dir", folder], check=True)
    log = open(os.path.join(folder, "server.log"), "ab")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", folder], stdout=log, stderr=log,
                             stdin=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(folder, "server.pid"), "w") as out:
        out.write(str(child.pid))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(os.path.join(folder, "ports.json")):
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.1)
    sys.stderr.write("smtp_fixture: the servers did not start; see server.log\n")
    with open(os.path.join(folder, "server.log"), "rb") as f:
        sys.stderr.write(f.read().decode(errors="replace"))
    return 1


def stop(folder):
    pid_file = os.path.join(folder, "server.pid")
    if not os.path.exists(pid_file):
        return 0
    with open(pid_file) as f:
        pid = int(f.read().strip() or 0)
    os.unlink(pid_file)
    if pid > 0:
        try:
            os.kill(pid, signal.SIGTERM)
            for _ in range(50):
                os.kill(pid, 0)
                time.sleep(0.1)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        sys.exit(start(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        sys.exit(stop(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
        sys.exit(0)
    sys.stderr.write(__doc__)
    sys.exit(2)
