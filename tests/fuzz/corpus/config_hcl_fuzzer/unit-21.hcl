max_bandwidth = 800
allowed_bandwidth = 640
sampling_interval = "2s"
samples_count = 0x10
tlsEnabled = true
cert = "c"
key = "k"
