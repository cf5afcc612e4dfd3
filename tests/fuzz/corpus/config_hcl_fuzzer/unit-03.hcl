plain = <<EOF
  first
second
EOF
indented = <<-EOT
    one

      two
    EOT
after = 1
