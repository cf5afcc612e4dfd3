# Example relay configuration in HCL.
port = 8080
max_bandwidth = 1000000000
allowed_bandwidth = "80%"
auth_timeout = "5s"
join_timeout = "5s"
sampling_interval = "1s"
samples_count = 5
