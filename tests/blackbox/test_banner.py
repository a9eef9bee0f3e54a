import subprocess


def test_banner_names_port_rate_host_and_derived_key(agent_bin):
    env = {"HOSTNAME": "pi4", "PATH": "/usr/bin:/bin"}
    with subprocess.Popen([agent_bin, "--port", "/nonexistent/ttyUSB0"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=env) as proc:
        try:
            first = proc.stderr.readline()
        finally:
            proc.kill()
    assert first == (b"korvex-agent: port=/nonexistent/ttyUSB0 baud=115200 "
                     b"host=ws://127.0.0.1:4000 key=pi4-nonexistent-ttyUSB0\n")
