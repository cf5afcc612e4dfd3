
port = 443
Max_Bandwidth = 800
ratio = 0.5
big = 1e3
negative = -7
hex = 0x1F
allowed_bandwidth = "80%"
tlsEnabled = true
free_users_allowed = false
"quoted key" = "v"
