import subprocess


def test_banner_names_port_rate_host_and_derived_key(agent_bin, tmp_path):
    env = {"HOSTNAME": "pi4", "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen(
        [agent_bin, "--port", "/dev/ttyUSB0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        first = proc.stderr.readline()
    finally:
        proc.kill()
        proc.wait()
    assert first == (b"korvex-agent: port=/dev/ttyUSB0 baud=115200 "
                     b"host=ws://127.0.0.1:4000 key=pi4-dev-ttyUSB0\n")
