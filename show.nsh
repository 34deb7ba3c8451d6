dmpstore -guid 3b9f6c2e-51d4-4a8e-9e3b-7a1c0d2e4f60
